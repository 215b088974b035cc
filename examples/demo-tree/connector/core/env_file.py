def load_env(path):
    values = {}
    try:
        with open(path, encoding="utf-8") as f:
            for number, line in enumerate(f, 1):
                line = line.strip()
                if not line or line.startswith("#"):
                    continue
                key, sep, value = line.partition("=")
                if not sep:
                    raise ValueError(f"{path}:{number}: expected KEY=VALUE")
                values[key.strip()] = value.strip().strip('"')
    except FileNotFoundError:
        pass
    return values
