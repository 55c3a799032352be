// Where the lower layers' messages go: stderr, for the window and headless
// alike, each as one line after the program's name.
#pragma once

namespace brantlow {

void sendMessagesToStderr();

}  // namespace brantlow
