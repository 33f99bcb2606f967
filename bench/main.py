"""The main job: encode a real multilingual corpus with the default tokenizer
(r50k, read from ~/data/tokenizers/r50k_base.tiktoken) and report tokens and
throughput."""
import time

from common import CORPUS_FILES, DATA
import quorvex_rs


def main():
    tokenizer = quorvex_rs.BPETokenizer()
    print(f"quorvex_rs: {repr(tokenizer)}")
    total_bytes = total_tokens = 0
    total_time = 0.0
    for name in CORPUS_FILES + ["code.txt"]:
        text = (DATA / "corpus" / name).read_bytes()
        start = time.perf_counter()
        ids = tokenizer.encode(text)
        seconds = time.perf_counter() - start
        assert tokenizer.decode(ids) == text
        total_bytes += len(text)
        total_tokens += len(ids)
        total_time += seconds
        print(f"  {name:10} {len(text) / 1e6:7.2f} MB {len(ids):10d} tokens {len(text) / seconds / 1e6:8.1f} MB/s  "
              f"first ids {ids[:8].tolist()}")
    print(f"  {'total':10} {total_bytes / 1e6:7.2f} MB {total_tokens:10d} tokens "
          f"{total_bytes / total_time / 1e6:8.1f} MB/s {total_tokens / total_time / 1e6:6.2f} Mtok/s")


if __name__ == "__main__":
    main()
