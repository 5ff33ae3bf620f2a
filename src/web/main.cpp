#include <cstdio>

int main() {
  std::fputs("tallvane: the server is not built yet; only the libraries and their tests are.\n",
             stderr);
  return 1;
}
