#!/usr/bin/env bash
# Runs one Java-hosted case in a VM of its own with checked JNI and checks
# its output (standard output and standard error together).
#   run_java_case.sh [--expect TEXT]... [--expect-once TEXT]... [--reject TEXT]... -- JAVA ARGS...
# Fails when the VM exits non-zero, when checked JNI warns, when an expected
# text is missing (or, for --expect-once, seen more than once) or when a
# rejected text shows.
set -uo pipefail
expect=() once=() reject=()
while [ $# -gt 0 ]; do
  case "$1" in
    --expect) expect+=("$2"); shift 2 ;;
    --expect-once) once+=("$2"); shift 2 ;;
    --reject) reject+=("$2"); shift 2 ;;
    --) shift; break ;;
    *) echo "run_java_case: unknown option $1" >&2; exit 2 ;;
  esac
done
java=$1; shift
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$java" -Xcheck:jni "$@" >"$out" 2>&1
rc=$?
status=0
cat "$out"
if [ $rc -ne 0 ]; then
  echo "run_java_case: the VM exited with $rc" >&2; status=1
fi
for warning in "WARNING in native method" "WARNING: JNI local refs"; do
  if grep -qF -- "$warning" "$out"; then
    echo "run_java_case: checked JNI warned: $warning" >&2; status=1
  fi
done
for t in "${expect[@]+"${expect[@]}"}"; do
  grep -qF -- "$t" "$out" || { echo "run_java_case: missing: $t" >&2; status=1; }
done
for t in "${once[@]+"${once[@]}"}"; do
  n=$(grep -cF -- "$t" "$out")
  [ "$n" = 1 ] || { echo "run_java_case: seen $n times, not once: $t" >&2; status=1; }
done
for t in "${reject[@]+"${reject[@]}"}"; do
  if grep -qF -- "$t" "$out"; then echo "run_java_case: unexpected: $t" >&2; status=1; fi
done
exit $status
