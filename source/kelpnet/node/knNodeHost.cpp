// The node's side of knComponentHost.h.
#include <knComponentHost.h>

#include "knNode.h"

const char* knHostPath(const knNode* node) { return node->GetNodePath(); }

const char* knHostName(const knNode* node) { return node->GetNodeName(); }

BMessenger knHostMessenger(const knNode* node) { return BMessenger(node); }

const char* knHostSystemSorterName(const knNode* node) { return node->GetSystemSorterName(); }

void knHostDebugLine(knNode* node, const char* line) { node->printf("%s", line); }
