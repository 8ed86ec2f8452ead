"""check_layout.py on small planted trees: each case builds a tree and the
graph CMake would write for it, runs the check as ctest does and compares
its verdict and every line it prints."""
import json
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

SCRIPT = Path(__file__).resolve().with_name('check_layout.py')

# Four folders on platform: top links mid, mid links low; high stands apart.
BASE_FILES = {
    'src/platform/CMakeLists.txt': '',
    'src/platform/host.h': '#pragma once\n',
    'src/low/CMakeLists.txt': '',
    'src/low/low.h': '#pragma once\n',
    'src/low/low.cpp': '#include "low/low.h"\n',
    'src/mid/CMakeLists.txt': '',
    'src/mid/mid.h': '#pragma once\n#include "low/low.h"\n',
    'src/mid/mid.cpp': '#include "mid/mid.h"\n',
    'src/top/CMakeLists.txt': '',
    'src/top/top.cpp': '#include "mid/mid.h"\n#include "low/low.h"\n#include <vector>\n',
    'src/high/CMakeLists.txt': '',
    'src/high/high.h': '#pragma once\n',
    'src/high/version.h.in': '#define V "@V@"\n',
    'src/high/high.cpp': '#include "high/high.h"\n',
    'tests/high/helper.h': '#pragma once\n',
    'tests/low_test.cpp': '#include "low/low.h"\n#include "high/helper.h"\n',
}
BASE_TARGETS = [
    ('qp_platform', 'STATIC_LIBRARY', 'src/platform', ['qp_deps'], []),
    ('qp_deps', 'INTERFACE_LIBRARY', '.', [], []),
    ('qp_low', 'STATIC_LIBRARY', 'src/low', ['qp_platform'], ['low.cpp']),
    ('qp_mid', 'STATIC_LIBRARY', 'src/mid', ['qp_low'], ['mid.cpp']),
    ('qp_top', 'STATIC_LIBRARY', 'src/top', ['qp_mid', 'Threads::Threads'], ['top.cpp']),
    ('qp_high', 'STATIC_LIBRARY', 'src/high', [], ['high.cpp']),
    ('low_tests', 'EXECUTABLE', 'tests', ['qp_low'], ['low_test.cpp']),
]
BASE_README = ('# Tree\n\n| Folder | Owns |\n|---|---|\n| `src/platform` | p |\n| `src/low` | a |\n| `src/mid` | b |\n'
               '| `src/top` | c |\n| `src/high` | d |\n| `tools/x` | not a library |\n')

CASES = [
    # (name, files added or replaced, targets added or replaced, README or None, expected lines)
    ('a tree that keeps its layout passes; links count through other libraries, '
     'and a test folder named like a library is not that library', {}, [], None, []),
    ('a wrong include in a source', {'src/low/bad.cpp': '// x\n#include "high/high.h"\n'}, [], None,
     ['src/low/bad.cpp:2 includes high/high.h of qp_high, which qp_low does not link']),
    ('a wrong include in a header nobody compiles yet', {'src/mid/extra.h': '#include "top/top.h"\n',
                                                          'src/top/top.h': ''}, [], None,
     ['src/mid/extra.h:1 includes top/top.h of qp_top, which qp_mid does not link']),
    ('an include of a header made from a ".in" file', {'src/low/v.cpp': '#  include "high/version.h"\n'}, [],
     None, ['src/low/v.cpp:1 includes high/version.h of qp_high, which qp_low does not link']),
    ('a test file judged by each target that compiles it',
     {'tests/low_test.cpp': '#include "low/low.h"\n#include "high/high.h"\n'},
     [('both_tests', 'EXECUTABLE', 'tests', ['qp_low', 'qp_high'], ['low_test.cpp'])], None,
     ['tests/low_test.cpp:2 includes high/high.h of qp_high, which low_tests does not link']),
    ('a library that compiles another folder\'s file', {}, 
     [('qp_mid', 'STATIC_LIBRARY', 'src/mid', ['qp_low'], ['mid.cpp', '../high/high.cpp'])], None,
     ['qp_mid compiles src/high/high.cpp, which lies outside src/mid']),
    ('the platform library linking another, even through a third',
     {'src/platform/net.cpp': '#include "high/high.h"\n'},
     [('qp_platform', 'STATIC_LIBRARY', 'src/platform', ['qp_deps'], ['net.cpp']),
      ('qp_deps', 'INTERFACE_LIBRARY', '.', ['qp_high'], [])], None,
     ['qp_platform links qp_high: it must link no other library of src/']),
    ('a folder with two libraries, and one with none', {'src/empty/CMakeLists.txt': ''},
     [('qp_codec', 'STATIC_LIBRARY', 'src/low', [], ['low.cpp'])],
     BASE_README + '| `src/empty` | e |\n',
     ['src/empty builds no library: it must build exactly one library, qp_empty',
      'src/low builds qp_codec, qp_low: it must build exactly one library, qp_low']),
    ('a folder the README table leaves out, one it names that is gone, one named twice', {}, [],
     BASE_README.replace('| `src/mid` | b |\n', '') + '| `src/gone` | x |\n| `src/low/` | again |\n',
     ['README.md: the folder table has no row for src/mid',
      'README.md: the folder table names src/gone, which builds no library',
      'README.md: the folder table names src/low twice']),
]


def build_tree(root, files, targets, readme):
    for rel, text in {**BASE_FILES, **files}.items():
        (root / rel).parent.mkdir(parents=True, exist_ok=True)
        (root / rel).write_text(text, encoding='utf-8')
    (root / 'README.md').write_text(readme if readme is not None else BASE_README, encoding='utf-8')
    by_name = {t[0]: t for t in BASE_TARGETS}
    by_name.update({t[0]: t for t in targets})
    graph = {'source_dir': str(root), 'targets': [
        {'name': name, 'type': kind, 'dir': str(root / folder), 'links': links,
         'sources': [str((root / folder / s).resolve()) for s in sources]}
        for name, kind, folder, links, sources in by_name.values()]}
    (root / 'graph.json').write_text(json.dumps(graph), encoding='utf-8')


class LayoutCheck(unittest.TestCase):
    def test_cases(self):
        for name, files, targets, readme, expected in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as tmp:
                root = Path(tmp)
                build_tree(root, files, targets, readme)
                run = subprocess.run([sys.executable, str(SCRIPT), '--graph', str(root / 'graph.json')],
                                     capture_output=True, text=True)
                lines = run.stdout.splitlines()
                self.assertEqual(run.returncode, 1 if expected else 0, run.stdout + run.stderr)
                self.assertEqual(sorted(lines[:-1]), sorted(expected))
                self.assertIn('problem', lines[-1])


if __name__ == '__main__':
    unittest.main()
