// knRawConnection: an engine over a socket that is already connected and has
// passed the identity exchange (a session that an acceptor admitted). Owns
// the socket until its send thread takes it. Created by its owner and handed
// to a knConnection.
#ifndef _KN_RAW_CONNECTION_H
#define _KN_RAW_CONNECTION_H

#include "knSharedConnectionImp.h"

class knRawConnection : public knSharedConnectionImp {
 public:
  // Takes ownership of `socket`.
  explicit knRawConnection(int socket);

  int SetupConnection() override;

 protected:
  ~knRawConnection() override;

 private:
  int rawSocket;  // guarded by the engine's lock; -1 once taken
};

#endif  // _KN_RAW_CONNECTION_H
