#include "platform/instance.h"

namespace brantlow::platform {

SingleInstance::~SingleInstance() = default;
bool SingleInstance::acquire(const std::string&) { return true; }
bool SingleInstance::takeRequest() { return false; }

}  // namespace brantlow::platform
