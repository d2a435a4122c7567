// Stands in for an updated program in the updater's and start-up's tests: it
// records that it was started, with its own path and its argument count, in
// the file named by HS_NEW_VERSION_MARK, and ends.
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  const char* mark = std::getenv("HS_NEW_VERSION_MARK");
  if (mark == nullptr) return 2;
  const std::string tmp = std::string(mark) + ".tmp";
  std::FILE* f = std::fopen(tmp.c_str(), "w");
  if (f == nullptr) return 3;
  std::fprintf(f, "started %s args=%d\n", argv[0], argc - 1);
  std::fclose(f);
  return std::rename(tmp.c_str(), mark) == 0 ? 0 : 4;
}
