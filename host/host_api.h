#pragma once
// The host framework's classes live in the host process. The plug-in is built with hidden
// visibility, so everything it takes from the host must be declared with default visibility or
// the references could not be resolved from the host when the plug-in is loaded.
#define HOST_API __attribute__((visibility("default")))
