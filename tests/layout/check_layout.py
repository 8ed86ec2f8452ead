#!/usr/bin/env python3
"""Checks that the source tree keeps its layout.

- Every folder under src/ with a CMakeLists.txt builds exactly one library,
  qp_<folder>, from files of that folder only.
- The platform library, which every other one stands on, links none of them.
- A file includes a header of another folder's library ("net/httpClient.h")
  only when its target links that library, directly or through others. Files
  under src/<folder> belong to qp_<folder>; a file of another target (tests,
  benchmarks, tools) is judged by each target that compiles it.
- The folder table of the top README has one row for each such folder and
  none for any other.

Reads the graph CMake writes (cmake/LibraryGraph.cmake). Prints one line a
problem and exits 1 when there is any.
"""
import argparse
import json
import re
import sys
from pathlib import Path

INCLUDE = re.compile(r'^\s*#\s*include\s*"(([^"/]+)/[^"]+)"')
README_ROW = re.compile(r'^\|\s*`src/([^`/]+)/?`\s*\|')
CODE_SUFFIXES = {'.h', '.hpp', '.c', '.cc', '.cpp'}
BASE_FOLDER = 'platform'


def closure(name, targets):
    """The targets `name` links, directly or through others, itself included."""
    seen, todo = set(), [name]
    while todo:
        t = todo.pop()
        if t in seen or t not in targets:
            continue
        seen.add(t)
        todo.extend(targets[t]['links'])
    return seen


def code_files(folder):
    return sorted(p for p in folder.rglob('*') if p.is_file() and p.suffix in CODE_SUFFIXES)


def relative(path, root):
    try:
        return Path(path).resolve().relative_to(root).as_posix()
    except ValueError:
        return None


def check_folders(root, targets):
    """The folders with a CMakeLists, and the problems of their libraries."""
    src = root / 'src'
    folders = sorted(p.name for p in src.iterdir() if (p / 'CMakeLists.txt').is_file())
    problems = []
    libraries = {}
    for t in targets.values():
        if t['type'].endswith('LIBRARY') and Path(t['dir']).resolve().parent == src:
            libraries.setdefault(Path(t['dir']).name, []).append(t['name'])
    for folder in folders:
        built = sorted(libraries.get(folder, []))
        if built != [f'qp_{folder}']:
            problems.append(f"src/{folder} builds {', '.join(built) or 'no library'}: "
                            f"it must build exactly one library, qp_{folder}")
    base = f'qp_{BASE_FOLDER}'
    if base in targets:
        above = sorted(closure(base, targets) & {f'qp_{f}' for f in folders} - {base})
        if above:
            problems.append(f"{base} links {', '.join(above)}: it must link no other library of src/")
    for folder, names in libraries.items():
        for name in names:
            for source in targets[name]['sources']:
                rel = relative(source, root)
                if rel is not None and not rel.startswith(f'src/{folder}/'):
                    problems.append(f"{name} compiles {rel}, which lies outside src/{folder}")
    return folders, problems


def files_and_targets(root, targets, folders):
    """(file, target) pairs: every code file of a folder with its library, and
    every source of another target that lies in the tree but outside src/."""
    pairs = []
    for folder in folders:
        if f'qp_{folder}' in targets:
            pairs += [(p, f'qp_{folder}') for p in code_files(root / 'src' / folder)]
    for name, t in sorted(targets.items()):
        for source in t['sources']:
            rel = relative(source, root)
            if rel is None or rel.startswith('src/') or rel.startswith('build/'):
                continue
            if Path(source).suffix in CODE_SUFFIXES and Path(source).is_file():
                pairs.append((Path(source).resolve(), name))
    return pairs


def is_in_src(root, header):
    """Whether a quoted include names a header of src/ (one CMake makes from a
    ".in" file there too), not one of a test folder of the same name."""
    path = root / 'src' / header
    return path.is_file() or path.with_name(path.name + '.in').is_file()


def check_includes(root, targets, folders):
    problems = []
    library_of = {f: f'qp_{f}' for f in folders if f'qp_{f}' in targets}
    closures = {}
    for path, target in files_and_targets(root, targets, folders):
        linked = closures.setdefault(target, closure(target, targets))
        text = path.read_text(encoding='utf-8', errors='replace')
        for number, line in enumerate(text.splitlines(), 1):
            m = INCLUDE.match(line)
            if not m or m.group(2) not in library_of or not is_in_src(root, m.group(1)):
                continue
            library = library_of[m.group(2)]
            if library not in linked:
                problems.append(f"{relative(path, root)}:{number} includes {m.group(1)} of {library}, "
                                f"which {target} does not link")
    return problems


def check_readme(readme, folders):
    rows = []
    for line in readme.read_text(encoding='utf-8').splitlines():
        m = README_ROW.match(line)
        if m:
            rows.append(m.group(1))
    problems = [f"{readme.name}: the folder table has no row for src/{f}" for f in folders if f not in rows]
    problems += [f"{readme.name}: the folder table names src/{r}, which builds no library" for r in rows
                 if r not in folders]
    problems += [f"{readme.name}: the folder table names src/{r} twice" for r in sorted(set(rows))
                 if rows.count(r) > 1]
    return problems


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--graph', required=True, help='the library graph CMake wrote')
    parser.add_argument('--root', help='the source tree (default: the graph\'s)')
    parser.add_argument('--readme', help='the README with the folder table (default: ROOT/README.md)')
    args = parser.parse_args(argv)
    graph = json.loads(Path(args.graph).read_text(encoding='utf-8'))
    root = Path(args.root or graph['source_dir']).resolve()
    readme = Path(args.readme) if args.readme else root / 'README.md'
    targets = {t['name']: t for t in graph['targets']}
    folders, problems = check_folders(root, targets)
    problems += check_includes(root, targets, folders)
    problems += check_readme(readme, folders)
    for p in problems:
        print(p)
    if problems:
        print(f"layout check: {len(problems)} problem(s)")
        return 1
    print(f"layout check: {len(folders)} folders, {len(targets)} targets, no problem")
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
