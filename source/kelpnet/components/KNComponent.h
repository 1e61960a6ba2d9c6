// KNComponent: what a node holds (workers, sorters, access policies): a
// distributable object with a name that knows the node it was added to. The
// node is not owned; it is set by the node from its own thread, and the
// component talks to it only by messages.
#ifndef _KN_COMPONENT_H
#define _KN_COMPONENT_H

#include <Messenger.h>

#include "KNDistributableObject.h"

class knNode;

class KNComponent : public KNDistributableObject {
 public:
  KNComponent();
  explicit KNComponent(BMessage* archive);
  virtual ~KNComponent();

  status_t Archive(BMessage* into, bool deep = true) const override;

  // The component's name; the component owns the text.
  virtual const char* GetName() const = 0;

  // Called by the node that takes the component in (null: none).
  virtual void setNode(knNode* node);

  // Aimed at the node's looper; an invalid messenger without a node.
  BMessenger GetNodeMessenger() const;
  // The node's path ("/" for the root), or null without a node.
  const char* GetNodePath() const;
  // The last component of the node's path ("" for the root), or null.
  const char* GetNodeName() const;

 protected:
  knNode* getNode() const;

 private:
  virtual void _KNComponent1();
  virtual void _KNComponent2();
  virtual void _KNComponent3();
  virtual void _KNComponent4();

  // Set from the node's thread before the component is used there.
  knNode* attachedNode;  // not owned
};

#endif  // _KN_COMPONENT_H
