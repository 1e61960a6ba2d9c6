// What a component may ask of the node it belongs to: its path and name, a
// messenger to it, its system sorter's name and a line of its debug output.
// Components know their node through these alone (the node's side,
// node/knNodeHost.cpp, implements them), so that they need nothing else of
// it. Called on the node's thread, or by the component's owner while the
// node surely lives; `node` is never null.
#ifndef _KN_COMPONENT_HOST_H
#define _KN_COMPONENT_HOST_H

#include <Messenger.h>

class knNode;

// "/" for the root, "/a/b" below it; null before the node is christened.
const char* knHostPath(const knNode* node);
// The part of the path after its last '/' ("" for the root), or null.
const char* knHostName(const knNode* node);
// Aimed at the node's looper itself.
BMessenger knHostMessenger(const knNode* node);
const char* knHostSystemSorterName(const knNode* node);
// `line` in the node's debug output, while its debug level is non-zero.
void knHostDebugLine(knNode* node, const char* line);

#endif  // _KN_COMPONENT_HOST_H
