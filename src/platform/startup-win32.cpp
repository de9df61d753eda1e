// MinGW-w64's C run-time start-up expands * and ? in the arguments into the
// names of matching files when this is nonzero, as Windows tools expect.
extern "C" {
int _dowildcard = -1;
}
