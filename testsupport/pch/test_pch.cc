// Owner of the precompiled test header (see test_pch.h); never run.
int main() { return 0; }
