/* The floor for the command line's answers: a C program that writes a file's
 * text to standard output or error and exits with the given status.
 * usage: floor-print FILE 1|2 STATUS */
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 4) return 64;
  static char text[65536];
  int fd = open(argv[1], O_RDONLY);
  if (fd < 0) return 66;
  ssize_t n = read(fd, text, sizeof text);
  close(fd);
  if (n > 0 && write(atoi(argv[2]), text, (size_t)n) != n) return 74;
  return atoi(argv[3]);
}
