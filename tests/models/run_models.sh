#!/usr/bin/env bash
# Runs the model tests of one folder: every NAME.kav in FOLDER is compiled and run by the
# host in a fresh working directory, and what it prints and writes is compared with its
# siblings:
#   NAME.out     exact standard output; required (empty where the case prints nothing)
#   NAME.err     exact standard error (messages)   (absent: must be empty)
#   NAME.flags   compiler option letters (-f)
#   NAME.params  run parameters NAME=VALUE, one a line
#   NAME.exit    expected exit status (default 0; 101 when NAME.err is given and NAME.out
#                is empty: a model that does not compile)
#   NAME.in/     input files copied into the working directory
#   NAME.files/  files the run must produce there, compared byte for byte
#   NAME.pkgs/   package sources (*.kav), each compiled in the working directory, in name
#                order, before the model; packages are then found there (KAVRI_BIM)
#   NAME.restrict  the host's restriction flags for the run (-sr)
#   NAME.env     VAR=VALUE lines, one a line, set in the environment of the run
# A folder may also hold:
#   LABELS       the ctest labels of its entry, one a line (db, net: the loopback service
#                its cases need); read by CMake, not here
#   service.sh   starts that service for the folder's cases: run as `service.sh start DIR`
#                before them and `service.sh stop DIR` after (DIR: a scratch directory for
#                its state); on start it prints NAME=VALUE lines that the cases get in
#                their environment, and exits 77 when the service cannot start here, which
#                skips the whole folder (status 77)
# Usage: run_models.sh KAVRI FOLDER [-m DIR]... [CASE...]. Each -m names a directory of
# test modules that the cases may use (KAVRI_DSO); built modules are found by the
# runtime's own search of the installation's dso folder. Prints "N passed, N failed";
# fails if any failed.
set -uo pipefail
kavri=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
# A model that starts a remote instance ("kavri -ra") finds this very host first.
export PATH="$(dirname "$kavri"):$PATH"
here=$(cd "$2" && pwd)
shift 2
modules=
while (($# >= 2)) && [ "$1" = -m ]; do
  modules+="${modules:+;}$(cd "$2" && pwd)"  # the cases run elsewhere
  shift 2
done
# Only the test modules named here come before the installation's own: a setting of the
# caller's environment must not decide which modules the cases load.
if [ -n "$modules" ]; then export KAVRI_DSO="$modules"; else unset KAVRI_DSO; fi
cases=("$@")
if ((${#cases[@]} == 0)); then
  for source in "$here"/*.kav; do
    [ -e "$source" ] || continue
    cases+=("$(basename "$source" .kav)")
  done
fi

passed=0
failed=0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# report NAME WHAT EXPECTED-FILE ACTUAL-FILE: shows a difference.
report() {
  echo "--- $1: $2 differs"
  diff -u --label expected --label actual "$3" "$4" | head -40
}

run_case() {
  local name=$1 dir="$work/$1" ok=0
  if [ ! -f "$here/$name.out" ]; then  # a missing file would leave the output unchecked
    echo "--- $name: $name.out is missing (an empty one where the case prints nothing)"
    return 1
  fi
  mkdir -p "$dir"
  cp "$here/$name.kav" "$dir/"
  [ -d "$here/$name.in" ] && cp -R "$here/$name.in/." "$dir/"
  if [ -d "$here/$name.pkgs" ]; then
    local pkg
    for pkg in "$here/$name.pkgs"/*.kav; do
      [ -e "$pkg" ] || continue
      cp "$pkg" "$dir/"
      if ! (cd "$dir" && KAVRI_BIM="$dir/" "$kavri" -c "$(basename "$pkg")" > "$work/$name.pkgout" 2>&1 < /dev/null); then
        echo "--- $name: package $(basename "$pkg") does not compile"
        cat "$work/$name.pkgout"
        return 1
      fi
    done
  fi
  # HOME is the case's own directory: a module that keeps files under the user's home
  # (kvssl's key directory) never reads or creates the real one. NAME.env may change it.
  local args=() environment=("HOME=$dir")
  [ -f "$here/$name.restrict" ] && args+=(-sr "$(tr -d ' \n' < "$here/$name.restrict")")
  [ -f "$here/$name.flags" ] && args+=(-f "$(tr -d '\n' < "$here/$name.flags")")
  args+=("$name.kav")
  if [ -f "$here/$name.params" ]; then
    while IFS= read -r line; do [ -n "$line" ] && args+=("$line"); done < "$here/$name.params"
  fi
  if [ -f "$here/$name.env" ]; then
    while IFS= read -r line; do [ -n "$line" ] && environment+=("$line"); done < "$here/$name.env"
  fi
  (cd "$dir" && env "${environment[@]}" KAVRI_BIM="$dir/" "$kavri" "${args[@]}" > "$work/$name.stdout" \
    2> "$work/$name.stderr" < /dev/null)
  local status=$?

  local expected_exit=0
  if [ -f "$here/$name.exit" ]; then
    expected_exit=$(tr -d ' \n' < "$here/$name.exit")
  elif [ -f "$here/$name.err" ] && [ ! -s "$here/$name.out" ]; then
    expected_exit=101
  fi
  if [ "$status" != "$expected_exit" ]; then
    echo "--- $name: exit status $status, expected $expected_exit"
    ok=1
  fi
  if ! cmp -s "$here/$name.out" "$work/$name.stdout"; then
    report "$name" "standard output" "$here/$name.out" "$work/$name.stdout"
    ok=1
  fi
  local expected_err=/dev/null
  [ -f "$here/$name.err" ] && expected_err="$here/$name.err"
  if ! cmp -s "$expected_err" "$work/$name.stderr"; then
    report "$name" "standard error" "$expected_err" "$work/$name.stderr"
    ok=1
  fi
  if [ -d "$here/$name.files" ]; then
    local file
    for file in "$here/$name.files"/*; do
      [ -e "$file" ] || continue
      local produced="$dir/$(basename "$file")"
      if [ ! -f "$produced" ]; then
        echo "--- $name: $(basename "$file") was not written"
        ok=1
      elif ! cmp -s "$file" "$produced"; then
        report "$name" "$(basename "$file")" "$file" "$produced"
        ok=1
      fi
    done
  fi
  return $ok
}

# start_service: starts the folder's service, if it has one, and exports what it prints.
start_service() {
  [ -f "$here/service.sh" ] || return 0
  mkdir -p "$work/.service"
  local settings status
  settings=$(bash "$here/service.sh" start "$work/.service")
  status=$?
  if ((status == 77)); then
    echo "SKIPPED: the service of $here cannot start here"
    exit 77
  elif ((status != 0)); then
    echo "--- the service of $here failed to start (status $status)"
    exit 1
  fi
  trap 'bash "$here/service.sh" stop "$work/.service"; rm -rf "$work"' EXIT
  local line
  while IFS= read -r line; do
    [ -n "$line" ] && export "$line"
  done <<< "$settings"
}

start_service
for name in "${cases[@]}"; do
  if run_case "$name"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAILED: $name"
  fi
done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
