#!/usr/bin/env bash
# The SDK's layers look down for calls as well as for includes: no object of
# a layer may leave undefined a symbol that only an object of a layer above
# it defines. Reads `nm` of the object files of a build tree (default
# build/release; give another as the first argument), layer by layer in the
# order of QEL_SDK_LAYERS in CMakeLists.txt, and lists every such call.
set -euo pipefail
if (( $# > 0 )); then
  dir=$(cd "$1" && pwd)
fi
cd "$(dirname "$0")/.."
dir=${dir:-build/release}

read -r -a layers <<<"$(sed -n 's/^set(QEL_SDK_LAYERS \(.*\))$/\1/p' CMakeLists.txt)"
(( ${#layers[@]} > 0 )) || { echo "layercheck: no QEL_SDK_LAYERS in CMakeLists.txt" >&2; exit 2; }

# Calls upward that are known and being moved, each with its reason, as
# "caller-layer symbol" (the symbol as nm prints it, mangled). None today.
allowed=()

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

found=0
for i in "${!layers[@]}"; do
  layer=${layers[$i]}
  objects=()
  for lib in qelsdk_objects qelsdk_hooks_off qelsdk_hooks_on; do
    for o in "$dir/CMakeFiles/$lib.dir/sdk/$layer"/*.o; do
      # An object whose source is gone, or whose source has since moved
      # between the hook and the plain sets (CMake puts a source holding
      # QEL_TEST_HOOKS in the hook sets), is left over from an older build.
      src="sdk/$layer/$(basename "$o" .o)"
      [ -e "$o" ] && [ -e "$src" ] || continue
      if grep -q QEL_TEST_HOOKS "$src"; then hooks=1; else hooks=0; fi
      [ "$lib" = qelsdk_objects ] && (( hooks )) && continue
      [ "$lib" != qelsdk_objects ] && (( ! hooks )) && continue
      objects+=("$o")
    done
  done
  if (( ${#objects[@]} == 0 )); then
    # A layer without sources has nothing to check; one whose sources were
    # not built means the tree is not a full build.
    if compgen -G "sdk/$layer/*.cpp" >/dev/null; then
      echo "layercheck: no objects of sdk/$layer under $dir (build the SDK first)" >&2
      exit 2
    fi
    continue
  fi
  # What the layer defines (strong and weak) and what it leaves undefined,
  # each sorted and unique, one name a line.
  nm -P "${objects[@]}" 2>/dev/null | awk 'NF >= 2 && $2 != "U" && $2 != "w" && $2 != "v" {print $1}' |
    sort -u >"$work/$i.def"
  nm -P -u "${objects[@]}" 2>/dev/null | awk 'NF >= 2 {print $1}' | sort -u >"$work/$i.undef"
done

for i in "${!layers[@]}"; do
  [ -e "$work/$i.undef" ] || continue
  # Defined in this layer or any below it: not a call upward.
  : >"$work/below"
  for (( j = 0; j <= i; j++ )); do
    [ -e "$work/$j.def" ] && cat "$work/$j.def" >>"$work/below"
  done
  sort -u -o "$work/below" "$work/below"
  comm -23 "$work/$i.undef" "$work/below" >"$work/open"
  for (( j = i + 1; j < ${#layers[@]}; j++ )); do
    [ -e "$work/$j.def" ] || continue
    while read -r symbol; do
      [ -n "$symbol" ] || continue
      ok=0
      for entry in "${allowed[@]}"; do
        [ "$entry" = "${layers[$i]} $symbol" ] && ok=1
      done
      (( ok )) && continue
      echo "${layers[$i]} calls ${layers[$j]}: $(echo "$symbol" | c++filt)"
      found=1
    done < <(comm -12 "$work/open" "$work/$j.def")
    # A symbol is reported once, against the lowest layer above that has it.
    comm -23 "$work/open" "$work/$j.def" >"$work/rest"
    mv "$work/rest" "$work/open"
  done
done

if (( found )); then
  echo "layercheck: calls cross the layers upward (see above)" >&2
  exit 1
fi
echo "layercheck: ${#layers[@]} layers, no call upward"
