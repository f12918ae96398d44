#!/usr/bin/env bash
# Holds the include graph of src/ to the order of layers in cmake/layers.cmake.
#
#   scripts/check-layers.sh [--root DIR] [--build BUILD_DIR]
#
# cmake/layers.cmake declares the subsystems bottom to top, each with the lower
# subsystems it USES. The check fails when
#   - a subsystem uses one that is not declared before it (a circle or an upward link);
#   - a file in src/NAME/ or tests/unit/NAME/ includes a header of a subsystem that
#     NAME does not use, directly or through its lower layers;
#   - a folder of src/ or tests/unit/ is not a declared subsystem;
#   - a file in src/NAME/ opens a namespace other than NAME (blocks that only
#     forward-declare classes of another subsystem excepted), or a file in
#     tests/unit/NAME/ opens the namespace of another subsystem;
#   - a file of src/ outside src/platform/ calls the operating system (open, read,
#     stat, access, ioctl, fork, ... qualified with :: or not): src/platform is the
#     one layer that does.
#   - with --build: a unit-test executable BUILD_DIR/tests/unit_NAME needs libcurl or
#     libmxml (readelf -d) while no subsystem that NAME uses links it.
# Files directly in src/ (the executable's main) may include every layer.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=""
while [ $# -gt 0 ]; do
  case $1 in
    --root) root=$(cd "$2" && pwd); shift 2 ;;
    --build) build=$(cd "$2" && pwd); shift 2 ;;
    *) echo "usage: $0 [--root DIR] [--build BUILD_DIR]" >&2; exit 2 ;;
  esac
done

exec python3 - "$root" "$build" <<'EOF'
import os, re, subprocess, sys

root, build = sys.argv[1], sys.argv[2]
errors = []

# The declarations, bottom to top: name -> (uses, links).
table = open(os.path.join(root, "cmake/layers.cmake")).read()
table = re.sub(r"#.*", "", table)
declared = {}
for call in re.finditer(r"update_add_subsystem\(([^)]*)\)", table):
    words = call.group(1).split()
    name, uses, links, into = words[0], [], [], None
    for word in words[1:]:
        if word in ("USES", "LINKS"):
            into = uses if word == "USES" else links
        elif into is not None:
            into.append(word)
    for lower in uses:
        if lower not in declared:
            errors.append(f"cmake/layers.cmake: {name} uses {lower}, which is not declared below it")
    declared[name] = (uses, links)

# Every subsystem a subsystem may reach: itself and its lower layers.
reach = {}
for name, (uses, _) in declared.items():
    reach[name] = {name}.union(*(reach.get(lower, {lower}) for lower in uses))

include = re.compile(r'^\s*#\s*include\s+"([^"/]+)/')
opening = re.compile(r'^namespace\s+([A-Za-z_]\w*)(?:::\w+)*\s*\{(.*)$')
forward = re.compile(r'^\s*(?:(?:struct|class)\s+\w+;\s*)*(?://.*)?$')

def forward_only(lines, start, rest):
    # True when the block opened on lines[start] holds nothing but forward
    # declarations of classes.
    if "}" in rest:
        return forward.match(rest.split("}")[0]) is not None
    for line in lines[start + 1:]:
        if line.startswith("}"):
            return True
        if not forward.match(line):
            return False
    return False

os_calls = ("open openat creat close read write pread pwrite readv writev lseek fstat stat lstat access "
            "faccessat unlink unlinkat link symlink rename mkdir rmdir chmod fchmod chown ftruncate truncate "
            "fsync fdatasync flock fcntl ioctl mmap munmap dup dup2 pipe pipe2 fork vfork execv execve execvp "
            "waitpid wait kill popen pclose system sync readlink statfs opendir readdir closedir mkstemp mkdtemp "
            "fdopen fileno memfd_create posix_spawn chdir getcwd tcgetattr tcsetattr socket connect").split()
os_call = re.compile(r"(?:(?<![\w:.>])|(?<![\w:])::)(" + "|".join(os_calls) + r")\s*\(")
literal = re.compile(r'"(?:\\.|[^"\\])*"' + r"|'(?:\\.|[^'\\])*'")

def check_os_calls(rel, lines):
    in_comment = False
    for number, line in enumerate(lines, 1):
        code = literal.sub('""', line)
        if in_comment:
            if "*/" not in code:
                continue
            code = code.split("*/", 1)[1]
            in_comment = False
        code = re.sub(r"/\*.*?\*/", "", code)
        if "/*" in code:
            code, in_comment = code.split("/*", 1)[0], True
        code = code.split("//", 1)[0]
        if code.lstrip().startswith("#"):
            continue
        for match in os_call.finditer(code):
            errors.append(f"{rel}:{number}: {match.group(1)}() is an operating system call outside src/platform: "
                          f"{line.strip()}")

def check_namespaces(rel, owner, lines, strict):
    for index, line in enumerate(lines):
        match = opening.match(line)
        if not match or match.group(1) == owner:
            continue
        name = match.group(1)
        if strict and forward_only(lines, index, match.group(2)):
            continue
        if strict or name in declared:
            errors.append(f"{rel}:{index + 1}: namespace {name} is not its folder {owner}")

def check_tree(top, subsystem_of):
    base = os.path.join(root, top)
    if not os.path.isdir(base):
        return
    for folder, _, files in os.walk(base):
        for file in sorted(files):
            if not file.endswith((".cc", ".h", ".c")):
                continue
            path = os.path.join(folder, file)
            rel = os.path.relpath(path, root)
            owner = subsystem_of(os.path.relpath(path, base))
            if owner is None:
                continue
            if owner not in declared:
                errors.append(f"{rel}: folder {owner} is no subsystem of cmake/layers.cmake")
                continue
            lines = open(path, errors="replace").read().split("\n")
            check_namespaces(rel, owner, lines, top == "src")
            if top == "src" and owner != "platform":
                check_os_calls(rel, lines)
            for number, line in enumerate(lines, 1):
                match = include.match(line)
                if match and match.group(1) in declared and match.group(1) not in reach[owner]:
                    errors.append(f"{rel}:{number}: {owner} includes {match.group(1)}, "
                                  f"which is not below it: {line.strip()}")

def first_folder(rel):
    parts = rel.split(os.sep)
    return parts[0] if len(parts) > 1 else None

check_tree("src", first_folder)
check_tree("tests/unit", first_folder)

# The unit tests link only what their subsystem reaches.
if build:
    watched = {"libcurl": "CURL::libcurl", "libmxml": "PkgConfig::MXML"}
    for name in declared:
        binary = os.path.join(build, "tests", "unit_" + name)
        if not os.path.exists(binary):
            continue
        dynamic = subprocess.run(["readelf", "-d", binary], capture_output=True, text=True, check=True).stdout
        needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", dynamic)
        for soname in needed:
            library = watched.get(soname.split(".so")[0])
            if library and not any(library in declared[lower][1] for lower in reach[name]):
                errors.append(f"unit_{name} needs {soname}, which no subsystem below {name} links")

for error in errors:
    print(error, file=sys.stderr)
print(f"layers: {len(declared)} subsystems, {len(errors)} problem(s)")
sys.exit(1 if errors else 0)
EOF
