/* A shared library that is not kestrel: it lacks AscToHex. */
int not_kestrel(void) {
    return 0;
}
