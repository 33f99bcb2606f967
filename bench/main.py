"""The main job: show what the module offers."""
import quorvex_rs


def main():
    print(f"quorvex_rs from {quorvex_rs.__file__}")
    for name in quorvex_rs.__all__:
        obj = getattr(quorvex_rs, name)
        kind = "class" if isinstance(obj, type) else "function"
        print(f"  {kind:8} {name}")


if __name__ == "__main__":
    main()
