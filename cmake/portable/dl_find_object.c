// GCC 12's static unwinder (libgcc_eh.a), built on Debian 12 against glibc 2.36, finds the unwind tables
// of the code it unwinds through with _dl_find_object, which glibc only has since 2.35. The shipped
// executable must start with glibc 2.34, so it brings its own: the same answer, found through
// dl_iterate_phdr (glibc 2.2.5), the way the unwinder itself did it before glibc offered a lookup.
// Hidden, so it serves only the unwinder linked into this executable; shared libraries the process
// loads (Mesa's drivers, for one) keep using glibc's.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <link.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

struct velkin_lookup {
  uintptr_t address;
  struct dl_find_object* result;
  int found;
};

static int velkin_visit(struct dl_phdr_info* info, size_t size, void* data) {
  (void)size;
  struct velkin_lookup* lookup = data;
  uintptr_t start = UINTPTR_MAX, end = 0;
  int contains = 0;
  const void* eh_frame = NULL;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)* segment = &info->dlpi_phdr[i];
    uintptr_t begin = info->dlpi_addr + segment->p_vaddr;
    if (segment->p_type == PT_LOAD) {
      uintptr_t finish = begin + segment->p_memsz;
      if (begin < start) start = begin;
      if (finish > end) end = finish;
      if (lookup->address >= begin && lookup->address < finish) contains = 1;
    } else if (segment->p_type == PT_GNU_EH_FRAME) {
      eh_frame = (const void*)begin;
    }
  }
  if (!contains) return 0;
  memset(lookup->result, 0, sizeof *lookup->result);
  lookup->result->dlfo_map_start = (void*)start;
  lookup->result->dlfo_map_end = (void*)end;
  lookup->result->dlfo_eh_frame = (void*)eh_frame;
  lookup->found = 1;
  return 1;
}

__attribute__((visibility("hidden"))) int _dl_find_object(void* address, struct dl_find_object* result) {
  struct velkin_lookup lookup = {(uintptr_t)address, result, 0};
  dl_iterate_phdr(velkin_visit, &lookup);
  return lookup.found ? 0 : -1;
}
