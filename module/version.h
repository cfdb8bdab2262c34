// The package version. This is its only home: the Python package metadata
// reads it from here at build time, and the module publishes it as
// __version__.
#ifndef VELLUMKEEP_MODULE_VERSION_H_
#define VELLUMKEEP_MODULE_VERSION_H_

#define VELLUMKEEP_VERSION "0.3.2"

#endif  // VELLUMKEEP_MODULE_VERSION_H_
