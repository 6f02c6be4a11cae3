// The first of the two chained text hooks of the tests.
#define TAG " A"
#include "tag_plugin.inc"
