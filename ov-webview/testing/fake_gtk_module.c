/* Modules that are not this build's window backend, for the loader's tests:
   one that describes another version or another compiler, and one that
   describes nothing (and marks that it was loaded). Plain C: the loader must
   refuse them on the leading fields of the description alone. */
#include <stddef.h>
#include <stdint.h>

#ifdef OV_FAKE_MODULE_VERSION
struct description {
  uint32_t version;
  const char* compiler;
  void* create;
};
static const struct description fake = {OV_FAKE_MODULE_VERSION, OV_FAKE_MODULE_COMPILER, NULL};
const struct description* ov_webview_gtk_module(void) { return &fake; }
#else
#include <stdio.h>
#include <stdlib.h>
/* Leaves a mark where the tests ask, so that they see whether it was loaded. */
__attribute__((constructor)) static void mark_loaded(void) {
  const char* mark = getenv("OV_FAKE_MODULE_MARK");
  FILE* file = mark ? fopen(mark, "a") : NULL;
  if (file) {
    fputs("loaded\n", file);
    fclose(file);
  }
}
#endif
