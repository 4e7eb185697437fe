/* A shared library that a binary package needs, as libsqlite3.so.0 is
 * needed by sqlite3's extension: varnex-wrap must take it into the kit. */
int WrapFixtureAnswer(void) {
    return 42;
}
