/* A tiny shared library for the in-memory loader's tests. */

int tiny_answer(void) {
    return 42;
}

/* Counts its calls: separate copies of the library count separately. */
int tiny_count(void) {
    static int calls;
    return ++calls;
}
