// The second of the two chained text hooks of the tests.
#define TAG " B"
#include "tag_plugin.inc"
