/*
 * Enters each handler in the HandlerRegistry on construction and takes it out of its looper, then
 * the registry, on destruction.
 */
#include <Handler.h>
#include <Looper.h>

#include "internal/HandlerRegistry.h"

BHandler::BHandler(const char* name)
    : fName(name != nullptr ? name : ""), fHasName(name != nullptr), fLooper(nullptr) {
  kits::HandlerRegistry::Add(this);
}

BHandler::~BHandler() {
  // A looper's own base part reaches here after the looper has gone.
  if (fLooper != nullptr && fLooper != this) fLooper->RemoveHandler(this);
  kits::HandlerRegistry::Remove(this);
}

void BHandler::MessageReceived(BMessage*) {}

BLooper* BHandler::Looper() const { return fLooper; }

// fHasName tells a null name from an empty one, since fName is "" for both.
const char* BHandler::Name() const { return fHasName ? fName.c_str() : nullptr; }

void BHandler::SetName(const char* name) {
  fHasName = name != nullptr;
  fName = fHasName ? name : "";
}
