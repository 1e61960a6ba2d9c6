/*
 * Exports the worker's instantiation; its counting code is in the header.
 */
#include "WordCounter.h"

B_EXPORT_INSTANTIATION(WordCounter)
