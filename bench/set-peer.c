/* The system calls that make a set durable, and nothing else: write a new
 * file beside the old one, sync it, rename it over the old one, and sync the
 * directory. Usage: set-peer DIRECTORY (which must exist). */
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

int main(int argc, char* argv[]) {
  if (argc < 2) return 2;
  int directory = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) return 1;
  int file = openat(directory, ".value.new", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (file < 0 || write(file, "176\n", 4) != 4 || fsync(file) != 0 || close(file) != 0) return 1;
  if (renameat(directory, ".value.new", directory, "value") != 0 || fsync(directory) != 0) return 1;
  return close(directory) != 0;
}
