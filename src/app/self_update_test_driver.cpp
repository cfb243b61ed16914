// The update recovery mode on the device's install root, as the command line
// runs it; the tests start it inside a private mount namespace.
#include <iostream>

#include "app/self_update.h"

int main() { return inkrelay::app::runUpdateRecoveryMode(std::cerr); }
