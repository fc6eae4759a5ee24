// Run by the build once the prompt library is built: parses every embedded
// text and template and renders each template with sample values, so a broken
// template fails the build instead of a user's start-up. Prints the error and
// aborts on the first failure; silent and 0 otherwise.
#include "prompt/prompt.h"

int main() {
  zedod::prompt::MustCheckTemplates();
  return 0;
}
