// orvrpc — placeholder until the tool lands.
#include <cstdio>
int main() {
  std::puts("orvrpc: not built yet");
  return 0;
}
