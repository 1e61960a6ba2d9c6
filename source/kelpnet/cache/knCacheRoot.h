// The field of a node spec's spec message that names the directory under
// which that node keeps its cached files (relative flavor names are taken
// below it). Without it a node uses its working directory. Plain constant.
#ifndef _KN_CACHE_ROOT_H
#define _KN_CACHE_ROOT_H

inline constexpr char KN_NAME_CACHEROOT[] = "knCacheRoot";  // string

#endif  // _KN_CACHE_ROOT_H
