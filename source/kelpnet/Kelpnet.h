// Everything an application or add-on needs of the framework, in one
// include. Each header says what it owns and which threads may call it.
#ifndef _KELPNET_H
#define _KELPNET_H

#include <KNAccessPolicy.h>
#include <KNChildServer.h>
#include <KNComponent.h>
#include <KNDefaultAccessPolicy.h>
#include <KNDirectConnection.h>
#include <KNDistributableObject.h>
#include <KNFileSpec.h>
#include <KNFlavor.h>
#include <KNLoopbackServer.h>
#include <KNNodeSpec.h>
#include <KNReplyCollector.h>
#include <KNRootNode.h>
#include <KNSessionAcceptor.h>
#include <KNShipping.h>
#include <KNSorter.h>
#include <KNStringMatcher.h>
#include <KNTree.h>
#include <KNWildPathSorter.h>
#include <KNWorker.h>
#include <KelpnetDefs.h>
#include <KelpnetVersion.h>

#endif  // _KELPNET_H
