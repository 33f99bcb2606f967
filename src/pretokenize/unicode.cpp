// Builds the Unicode class tables from ICU's General_Category data, and from
// the code points a Unicode later than the ICU's assigns (unicode_additions.h).
#include "pretokenize/unicode.h"

#include <unicode/uchar.h>

#include <memory>
#include <vector>

#include "pretokenize/unicode_additions.h"
#include "util/panic.h"

namespace quorvex {

namespace {

constexpr uint8_t NONE = 0xFF;  // category claimed by no row: the table's "other" value

enum class TableKind { Basic, Mark, Case };

// Class value per General_Category, indexed by UCharCategory. Categories a
// table does not name stay NONE and get the table's "other" value. The rows
// are disjoint, so one pass over the category ranges fills a table.
struct CategoryMap {
    uint8_t value[U_CHAR_CATEGORY_COUNT];
};

constexpr UCharCategory LETTER[] = {U_UPPERCASE_LETTER, U_LOWERCASE_LETTER, U_TITLECASE_LETTER, U_MODIFIER_LETTER,
                                    U_OTHER_LETTER};
constexpr UCharCategory NUMBER[] = {U_DECIMAL_DIGIT_NUMBER, U_LETTER_NUMBER, U_OTHER_NUMBER};
constexpr UCharCategory MARK[] = {U_NON_SPACING_MARK, U_COMBINING_SPACING_MARK, U_ENCLOSING_MARK};
constexpr UCharCategory PUNCT_SYMBOL[] = {
    U_DASH_PUNCTUATION,  U_START_PUNCTUATION,   U_END_PUNCTUATION,   U_CONNECTOR_PUNCTUATION,
    U_OTHER_PUNCTUATION, U_INITIAL_PUNCTUATION, U_FINAL_PUNCTUATION, U_MATH_SYMBOL,
    U_CURRENCY_SYMBOL,   U_MODIFIER_SYMBOL,     U_OTHER_SYMBOL};
constexpr UCharCategory UPPER_TITLE[] = {U_UPPERCASE_LETTER, U_TITLECASE_LETTER};
constexpr UCharCategory LOWER[] = {U_LOWERCASE_LETTER};
constexpr UCharCategory MODIFIER_OTHER_LETTER[] = {U_MODIFIER_LETTER, U_OTHER_LETTER};

constexpr CategoryMap make_map(TableKind kind) {
    CategoryMap m{};
    for (auto& v : m.value) v = NONE;
    auto set = [&](const auto& cats, uint8_t v) {
        for (UCharCategory c : cats) m.value[c] = v;
    };
    switch (kind) {
        case TableKind::Basic:
            set(LETTER, BASIC_LETTER);
            set(NUMBER, BASIC_NUMBER);
            break;
        case TableKind::Mark:
            set(LETTER, MARK_LETTER);
            set(NUMBER, MARK_NUMBER);
            set(MARK, MARK_MARK);
            set(PUNCT_SYMBOL, MARK_PUNCT_SYMBOL);
            break;
        case TableKind::Case:
            set(UPPER_TITLE, CASE_UPPER);
            set(LOWER, CASE_LOWER);
            set(MODIFIER_OTHER_LETTER, CASE_OTHER_LETTER);
            set(MARK, CASE_MARK);
            set(NUMBER, CASE_NUMBER);
            break;
    }
    return m;
}

struct Fill {
    const CategoryMap* map;
    uint8_t* work;      // one byte per code point
    bool bad_range;     // a range ICU should never report
};

UBool fill_range(const void* context, UChar32 start, UChar32 limit, UCharCategory type) {
    auto* fill = static_cast<Fill*>(const_cast<void*>(context));
    if (start < 0 || limit <= start || limit > static_cast<UChar32>(CODE_POINT_COUNT) || type < 0 ||
        type >= U_CHAR_CATEGORY_COUNT) {
        fill->bad_range = true;
        return false;  // stop; reported after the enumeration, not across ICU's frames
    }
    const uint8_t v = fill->map->value[type];
    if (v != NONE)
        for (UChar32 cp = start; cp < limit; ++cp) fill->work[cp] = v;
    return true;
}

// The 25 white-space code points (see is_white_space).
constexpr uint32_t WHITE_SPACE[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
                                    0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                                    0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
static_assert(sizeof(WHITE_SPACE) / sizeof(WHITE_SPACE[0]) == 25);

const uint8_t* build_table(TableKind kind, uint8_t other, uint8_t space) {
    static constexpr CategoryMap MAPS[3] = {make_map(TableKind::Basic), make_map(TableKind::Mark),
                                            make_map(TableKind::Case)};
    std::vector<uint8_t> work(CODE_POINT_COUNT, other);
    Fill fill{&MAPS[static_cast<int>(kind)], work.data(), false};
    u_enumCharTypes(fill_range, &fill);
    if (fill.bad_range) internal_failure("General_Category data reported an invalid code point range");
    // What an older ICU has unassigned and the references' Unicode assigns.
    for (const UnicodeAddition& a : UNICODE_ADDITIONS) {
        const uint8_t v = fill.map->value[a.category];
        if (v == NONE) continue;
        for (uint32_t cp = a.first; cp <= a.last; ++cp)
            if (u_charType(static_cast<UChar32>(cp)) == U_UNASSIGNED) work[cp] = v;
    }
    for (uint32_t cp : WHITE_SPACE) work[cp] = space;  // after the categories: white space wins

    // Owned by the process and never freed: readers hold the pointer forever.
    uint8_t* packed;
    if (kind == TableKind::Basic) {
        packed = new uint8_t[CODE_POINT_COUNT / 4];
        for (uint32_t k = 0; k < CODE_POINT_COUNT / 4; ++k)
            packed[k] = static_cast<uint8_t>(work[4 * k] | work[4 * k + 1] << 2 | work[4 * k + 2] << 4 |
                                             work[4 * k + 3] << 6);
    } else {
        packed = new uint8_t[CODE_POINT_COUNT / 2];
        for (uint32_t k = 0; k < CODE_POINT_COUNT / 2; ++k)
            packed[k] = static_cast<uint8_t>(work[2 * k] | work[2 * k + 1] << 4);
    }
    return packed;
}

// One-time guards: a function-local static is initialised exactly once, and a
// thread that arrives during the build blocks until it has completed.
const uint8_t* basic_table() {
    static const uint8_t* const table = build_table(TableKind::Basic, BASIC_OTHER, BASIC_SPACE);
    return table;
}
const uint8_t* mark_table() {
    static const uint8_t* const table = build_table(TableKind::Mark, MARK_OTHER, MARK_SPACE);
    return table;
}
const uint8_t* case_table() {
    static const uint8_t* const table = build_table(TableKind::Case, CASE_OTHER, CASE_SPACE);
    return table;
}

}  // namespace

const uint8_t* LazyClassTable::build_slow() {
    const uint8_t* p = build_();
    data_.store(p, std::memory_order_release);
    return p;
}

constinit LazyClassTable BASIC_CLASSES{basic_table, CODE_POINT_COUNT / 4};
constinit LazyClassTable MARK_CLASSES{mark_table, CODE_POINT_COUNT / 2};
constinit LazyClassTable CASE_CLASSES{case_table, CODE_POINT_COUNT / 2};

}  // namespace quorvex
