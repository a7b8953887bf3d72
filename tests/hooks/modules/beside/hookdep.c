/* A library that a test module needs and that lies beside it, outside every search path. */
__attribute__((visibility("default"))) int hookdep_value(void) {
    return 42;
}
