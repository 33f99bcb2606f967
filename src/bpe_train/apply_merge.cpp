#include "bpe_train/apply_merge.h"

#include <algorithm>
#include <iterator>

#include "util/panic.h"

namespace quorvex {

namespace {

// Adds the words of `gained` (ascending) to `set` (ascending), keeping it
// ascending and free of repeats.
void unite(std::vector<uint32_t>& set, std::vector<uint32_t>& gained) {
    if (gained.empty()) return;
    if (set.empty()) {
        set.swap(gained);
        return;
    }
    if (set.back() < gained.front()) {
        set.insert(set.end(), gained.begin(), gained.end());
        return;
    }
    std::vector<uint32_t> both;
    both.reserve(set.size() + gained.size());
    std::set_union(set.begin(), set.end(), gained.begin(), gained.end(), std::back_inserter(both));
    set.swap(both);
}

}  // namespace

// ---- RunRecord ------------------------------------------------------------------------

void RunRecord::start(uint32_t new_id) {
    for (size_t e = 0; e < left_used_; ++e) left_slot_[left_[e].id] = 0;
    for (size_t e = 0; e < right_used_; ++e) right_slot_[right_[e].id] = 0;
    left_used_ = right_used_ = 0;
    if (left_slot_.size() <= new_id) {
        const size_t size = std::max<size_t>(size_t{new_id} + 1, left_slot_.size() * 3 / 2);
        left_slot_.resize(size, 0);
        right_slot_.resize(size, 0);
    }
}

RunRecord::Neighbour& RunRecord::entry(std::vector<uint32_t>& slot, std::vector<Neighbour>& entries, size_t& used,
                                       uint32_t id) {
    // Past the new id only when the merge makes the id of an earlier token.
    if (id >= slot.size()) slot.resize(std::max<size_t>(size_t{id} + 1, slot.size() * 3 / 2), 0);
    if (slot[id] != 0) return entries[slot[id] - 1];
    if (used == entries.size()) entries.emplace_back();
    Neighbour& fresh = entries[used];
    fresh.id = id;
    fresh.lost = 0;
    fresh.gained = 0;
    fresh.words.clear();
    slot[id] = static_cast<uint32_t>(++used);
    return fresh;
}

void RunRecord::left_neighbour(uint32_t word, uint32_t id, int64_t c) {
    Neighbour& n = entry(left_slot_, left_, left_used_, id);
    n.lost -= c;
    n.gained += c;
    if (n.words.empty() || n.words.back() != word) n.words.push_back(word);
}

void RunRecord::right_neighbour(uint32_t word, uint32_t id, int64_t c) {
    Neighbour& n = entry(right_slot_, right_, right_used_, id);
    n.lost -= c;
    n.gained += c;
    if (n.words.empty() || n.words.back() != word) n.words.push_back(word);
}

void RunRecord::absorb(RunRecord& later) {
    auto add = [](Neighbour& into, Neighbour& from) {
        into.lost += from.lost;
        into.gained += from.gained;
        unite(into.words, from.words);
    };
    for (Neighbour& n : later.lefts()) add(entry(left_slot_, left_, left_used_, n.id), n);
    for (Neighbour& n : later.rights()) add(entry(right_slot_, right_, right_used_, n.id), n);
}

// ---- applying a merge -----------------------------------------------------------------

size_t merge_run_length(size_t n, size_t threads, size_t min_parallel_words) noexcept {
    if (threads <= 1 || n <= 2 * threads || n < min_parallel_words) return 0;
    return std::max((n + threads - 1) / threads, min_parallel_words / 2);
}

void apply_merge_chunk(std::span<const uint32_t> run, TrainingWords& words, uint32_t left, uint32_t right,
                       uint32_t new_id, RunRecord& record) {
    uint32_t* const cells = words.cells.data();
    const size_t n = run.size();
    for (size_t j = 0; j < n; ++j) {
        // The words of a run lie in rising order but far apart: fetched ahead.
        if (j + 12 < n) __builtin_prefetch(cells + run[j + 12]);
        const uint32_t index = run[j];
        QV_CHECK(index + TrainingWords::WORD_HEADER <= words.cells.size(), "a word index outside the words");
        uint32_t* const header = cells + index;
        uint32_t* const x = header + TrainingWords::WORD_HEADER;
        const size_t m = header[0];
        const auto c = static_cast<int64_t>(header[1] | uint64_t{header[2]} << 32);
        // Up to the first occurrence nothing moves.
        size_t r = 0;
        while (r + 1 < m && !(x[r] == left && x[r + 1] == right)) ++r;
        if (r + 1 >= m) continue;  // a word that no longer holds the pair
        // From there one pass reads at r and writes at out <= r: the left
        // neighbour of an occurrence is what was written last (possibly the
        // new id), the right one the next unread id (possibly the start of the
        // next occurrence), as when the word is rewritten occurrence by
        // occurrence.
        size_t out = r;
        while (r < m) {
            if (r + 1 < m && x[r] == left && x[r + 1] == right) {
                if (out > 0) record.left_neighbour(index, x[out - 1], c);
                if (r + 2 < m) record.right_neighbour(index, x[r + 2], c);
                x[out++] = new_id;
                r += 2;
            } else {
                x[out++] = x[r++];
            }
        }
        header[0] = static_cast<uint32_t>(out);
    }
}

const PairDeltas& MergeApplier::apply_merge(TrainingWords& words, PairWords& pair_words, uint32_t left,
                                                        uint32_t right, uint32_t new_id, PoolTeam& team,
                                                        size_t min_parallel_words) {
    const uint32_t merged = pair_words.find(pair_key(left, right));
    if (merged == PairWords::NO_PAIR) internal_failure("no entry found for key");
    QV_CHECK(left != new_id && right != new_id, "a merge into one of its own parts");
    // The merged pair's set is read once, here: no word holds the pair after
    // the merge, and a later merge that forms it again (one that spells an
    // earlier token) starts a new set.
    const std::vector<uint32_t> listed = std::move(pair_words.words_of(merged));
    pair_words.words_of(merged) = {};

    const size_t run_length = merge_run_length(listed.size(), team.threads(), min_parallel_words);
    const size_t run_count = run_length == 0 ? 1 : (listed.size() + run_length - 1) / run_length;
    if (runs_.size() < run_count) runs_.resize(run_count);
    for (size_t r = 0; r < run_count; ++r) runs_[r].start(new_id);
    if (run_length == 0) {
        apply_merge_chunk(listed, words, left, right, new_id, runs_[0]);
    } else {
        team.run(run_count, [&](size_t r) {
            const size_t begin = r * run_length;
            const size_t end = std::min(listed.size(), begin + run_length);
            apply_merge_chunk(std::span(listed).subspan(begin, end - begin), words, left, right, new_id, runs_[r]);
        });
    }

    // Sums and unions into the first run, in run order: the runs hold
    // ascending word indices, so each pair's gained words stay ascending.
    RunRecord& all = runs_[0];
    for (size_t r = 1; r < run_count; ++r) all.absorb(runs_[r]);

    // Neighbours become pairs. Two pairs can be reached from both sides:
    // (right, left) as the lost pair of the left neighbour `right` and of the
    // right neighbour `left`, and (new, left) as the lost pair of the left
    // neighbour `new` and the gained pair of the right neighbour `left`; each
    // is given once, with both sides' changes. When the words held the new id
    // before (a merge that spells an earlier token), it can be a right
    // neighbour too, and two more pairs meet: (right, new), the gained pair of
    // the left neighbour `right` and the lost pair of the right neighbour
    // `new`, and (new, new), the gained pair of both neighbours `new`.
    deltas_.clear();
    auto emit = [&](uint32_t a, uint32_t b, int64_t change, std::vector<uint32_t>* gained) {
        const PairKey key = pair_key(a, b);
        uint32_t handle;
        if (a == new_id || b == new_id) {
            handle = pair_words.find_or_insert(key);
        } else {
            handle = pair_words.find(key);
            QV_CHECK(handle != PairWords::NO_PAIR, "no entry found for key");
        }
        deltas_.push_back(PairDelta{handle, change});
        if (gained != nullptr) unite(pair_words.words_of(handle), *gained);
    };
    RunRecord::Neighbour* const right_of_left = all.right_of(left);
    const bool right_on_left = all.left_of(right) != nullptr && right_of_left != nullptr;
    const bool new_on_left = all.left_of(new_id) != nullptr && right_of_left != nullptr;
    RunRecord::Neighbour* const new_of_right = all.right_of(new_id);
    const bool right_then_new = new_of_right != nullptr && all.left_of(right) != nullptr;
    const bool new_then_new = new_of_right != nullptr && all.left_of(new_id) != nullptr;
    // The pairs' slots lie far apart in PairWords: fetched ahead.
    const std::span<RunRecord::Neighbour> lefts = all.lefts(), rights = all.rights();
    constexpr size_t AHEAD = 6;
    for (size_t k = 0; k < AHEAD && k < rights.size(); ++k) {
        pair_words.prefetch(pair_key(right, rights[k].id));
        pair_words.prefetch(pair_key(new_id, rights[k].id));
    }
    for (size_t k = 0; k < lefts.size(); ++k) {
        if (k + AHEAD < lefts.size()) {
            pair_words.prefetch(pair_key(lefts[k + AHEAD].id, left));
            pair_words.prefetch(pair_key(lefts[k + AHEAD].id, new_id));
        }
        RunRecord::Neighbour& n = lefts[k];
        int64_t lost = n.lost;
        std::vector<uint32_t>* lost_gained = nullptr;
        if (n.id == right && right_on_left) lost += right_of_left->lost;
        if (n.id == new_id && new_on_left) {
            lost += right_of_left->gained;
            lost_gained = &right_of_left->words;
        }
        emit(n.id, left, lost, lost_gained);
        int64_t gained = n.gained;
        if (n.id == right && right_then_new) gained += new_of_right->lost;
        if (n.id == new_id && new_then_new) {
            gained += new_of_right->gained;
            unite(n.words, new_of_right->words);
        }
        emit(n.id, new_id, gained, &n.words);
    }
    for (size_t k = 0; k < rights.size(); ++k) {
        if (k + AHEAD < rights.size()) {
            pair_words.prefetch(pair_key(right, rights[k + AHEAD].id));
            pair_words.prefetch(pair_key(new_id, rights[k + AHEAD].id));
        }
        RunRecord::Neighbour& n = rights[k];
        const bool shared = n.id == left;
        const bool again = n.id == new_id;
        if (!(shared && right_on_left) && !(again && right_then_new)) emit(right, n.id, n.lost, nullptr);
        if (!(shared && new_on_left) && !(again && new_then_new)) emit(new_id, n.id, n.gained, &n.words);
    }
    return deltas_;
}

}  // namespace quorvex
