// The README's example; replaced once the server and client exist.
int main() { return 0; }
