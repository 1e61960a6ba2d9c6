// Everything an application or add-on needs of the framework, in one
// include. Each header says what it owns and which threads may call it.
#ifndef _KELPNET_H
#define _KELPNET_H

#include <KelpnetDefs.h>
#include <KelpnetVersion.h>
#include <KNNodeSpec.h>
#include <KNFlavor.h>
#include <KNFileSpec.h>
#include <KNStringMatcher.h>
#include <KNDistributableObject.h>
#include <KNComponent.h>
#include <KNWorker.h>
#include <KNSorter.h>
#include <KNWildPathSorter.h>
#include <KNAccessPolicy.h>
#include <KNDefaultAccessPolicy.h>
#include <KNDirectConnection.h>
#include <KNSessionAcceptor.h>
#include <KNRootNode.h>
#include <KNShipping.h>
#include <KNReplyCollector.h>
#include <KNLoopbackServer.h>

#endif  // _KELPNET_H
