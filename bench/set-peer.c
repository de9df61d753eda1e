/* The system calls that make a set durable, and nothing else: write a new
 * file beside the old one, sync it, rename it over the old one, and sync the
 * folder. Usage: set-peer FOLDER (which must exist). */
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

int main(int argc, char* argv[]) {
  if (argc < 2) return 2;
  int folder = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return 1;
  int file = openat(folder, ".value.new", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (file < 0 || write(file, "176\n", 4) != 4 || fsync(file) != 0 || close(file) != 0) return 1;
  if (renameat(folder, ".value.new", folder, "value") != 0 || fsync(folder) != 0) return 1;
  return close(folder) != 0;
}
