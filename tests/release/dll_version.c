// SPDX-License-Identifier: MIT
/*
 * Prints the version resource of a DLL the way Windows reads it for the
 * file's properties (GetFileVersionInfo), one "name=value" line each:
 *   file_version=A.B.C.D, product_version=A.B.C.D, file_type=N (2: a DLL),
 *   and CompanyName, FileDescription, FileVersion, LegalCopyright,
 *   OriginalFilename, ProductName and ProductVersion from the string table
 *   of the first translation.
 * Usage: dll_version PATH. Exit status 1 when the DLL has no version
 * resource or a value is missing.
 */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>

static void print_version(const char *name, DWORD ms, DWORD ls) {
  printf("%s=%lu.%lu.%lu.%lu\n", name, (unsigned long)HIWORD(ms), (unsigned long)LOWORD(ms),
         (unsigned long)HIWORD(ls), (unsigned long)LOWORD(ls));
}

int main(int argc, char **argv) {
  static const char *const names[] = {"CompanyName",    "FileDescription",  "FileVersion",
                                      "LegalCopyright", "OriginalFilename", "ProductName",
                                      "ProductVersion"};
  DWORD handle = 0;
  DWORD size;
  void *info;
  VS_FIXEDFILEINFO *fixed = NULL;
  WORD *translation = NULL;
  UINT len = 0;
  size_t i;
  int status = 0;

  if (argc != 2) {
    fprintf(stderr, "usage: dll_version PATH\n");
    return 2;
  }
  size = GetFileVersionInfoSizeA(argv[1], &handle);
  if (size == 0) {
    fprintf(stderr, "%s: no version resource (error %lu)\n", argv[1],
            (unsigned long)GetLastError());
    return 1;
  }
  info = malloc(size);
  if (info == NULL || !GetFileVersionInfoA(argv[1], 0, size, info)) {
    fprintf(stderr, "%s: the version resource cannot be read\n", argv[1]);
    return 1;
  }

  if (!VerQueryValueA(info, "\\", (void **)&fixed, &len) || len < sizeof *fixed ||
      fixed->dwSignature != 0xFEEF04BD) {
    fprintf(stderr, "%s: no fixed file information\n", argv[1]);
    return 1;
  }
  print_version("file_version", fixed->dwFileVersionMS, fixed->dwFileVersionLS);
  print_version("product_version", fixed->dwProductVersionMS, fixed->dwProductVersionLS);
  printf("file_type=%lu\n", (unsigned long)fixed->dwFileType);

  if (!VerQueryValueA(info, "\\VarFileInfo\\Translation", (void **)&translation, &len) ||
      len < 2 * sizeof(WORD)) {
    fprintf(stderr, "%s: no translation entry\n", argv[1]);
    return 1;
  }
  for (i = 0; i < sizeof names / sizeof names[0]; i++) {
    char path[128];
    char *value = NULL;
    snprintf(path, sizeof path, "\\StringFileInfo\\%04x%04x\\%s", translation[0], translation[1],
             names[i]);
    if (VerQueryValueA(info, path, (void **)&value, &len) && len > 0) {
      printf("%s=%s\n", names[i], value);
    } else {
      fprintf(stderr, "%s: no %s\n", argv[1], names[i]);
      status = 1;
    }
  }
  free(info);
  return status;
}
