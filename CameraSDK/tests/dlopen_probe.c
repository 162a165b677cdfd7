/* Loads the camera library given on the command line in a process of its
 * own (built like the library, sanitizer runtime included), prints the
 * library's text for code 0 and then this process's memory map. */
#include <dlfcn.h>
#include <stdio.h>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  void* h = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    printf("%s\n", dlerror());
    return 1;
  }
  const char* (*text)(int) = (const char* (*)(int))dlsym(h, "ZtGetErrorString");
  if (text) printf("%s\n", text(0));
  FILE* maps = fopen("/proc/self/maps", "r");
  if (!maps) return 1;
  char line[4096];
  while (fgets(line, sizeof line, maps)) fputs(line, stdout);
  fclose(maps);
  return 0;
}
