// The least a set can do, linked as the tool is: the system calls that make
// a new value durable (write a new file beside the old one, sync it, rename
// it over the old one, sync the directory), then the success report's three
// lines through std::cout, each ended by std::endl.
// Usage: set-peer DIRECTORY (which must exist).
#include <fcntl.h>
#include <unistd.h>

#include <iostream>

int main(int argc, char* argv[]) {
  if (argc < 2) return 2;
  int directory = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) return 1;
  int file = openat(directory, ".value.new", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (file < 0 || write(file, "176\n", 4) != 4 || fsync(file) != 0 || close(file) != 0) return 1;
  if (renameat(directory, ".value.new", directory, "value") != 0 || fsync(directory) != 0) return 1;
  if (close(directory) != 0) return 1;
  std::cout << "Varundo v1.0 by the Varundo developers - https://varundo.example" << std::endl;
  std::cout << std::endl;
  std::cout << "GeoLocation is set to 0xB0 (" << 176 << ")." << std::endl;
  return 0;
}
