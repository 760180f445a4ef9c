# Sourced by test.sh and fuzz.sh: builds the libFuzzer targets (clang) in
# build/fuzz and names the kept inputs of a target.
ferlo_build_fuzz() {
  local jobs=$1
  cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=None -DCMAKE_CXX_FLAGS="-O1 -g1" -DCMAKE_C_COMPILER=clang \
    -DCMAKE_CXX_COMPILER=clang++ -DFERLO_FUZZ=ON -DFERLO_TESTS=OFF >/dev/null
  # Only the fuzz targets (and the layers they link) are needed here.
  ninja -C build/fuzz -j "$jobs" $(ninja -C build/fuzz -t targets all | sed -n 's/^\(fuzz_[A-Za-z0-9_]*\): phony$/\1/p')
}

# The folders of checked-in inputs of target fuzz_NAME: its seeds and the
# regression inputs that exploration found.
ferlo_fuzz_input_dirs() {
  local short=${1#fuzz_} d
  for d in "fuzz/seeds/$short" "fuzz/regressions/$short"; do
    [ -d "$d" ] && echo "$d"
  done
  return 0
}
