// A shared library with no constructor of its own, built with the drivers'
// toolchain and flags: what it has in its constructor lists is the
// toolchain's, and a driver may have no more.
extern "C" int iodrvReference(void) { return 0; }
