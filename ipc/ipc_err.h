// The results of the local transport: one space of named results for building, writing,
// reading and taking apart messages and for the communication task, each with its text.
#pragma once

typedef enum {
  IPC_OK = 0,
  // Arguments and resources.
  IPC_ERR_ARGUMENT,       // a record, a buffer or a socket is missing
  IPC_ERR_NO_MEMORY,      // an allocation failed
  IPC_ERR_UNKNOWN_ID,     // no message is built for this identifier
  IPC_ERR_TOO_LONG,       // the message cannot be framed (more than four hex digits)
  // Writing and the task's connections.
  IPC_ERR_SEND,           // a send failed (its errno is left)
  IPC_ERR_NO_PEER,        // no open connection of that socket and peer, or generation
  IPC_ERR_LISTEN,         // the socket cannot listen
  // Reading a frame.
  IPC_ERR_PENDING,        // the frame is not complete yet (the non-waiting reader)
  IPC_ERR_CLOSED,         // the peer has closed the connection
  IPC_ERR_RECEIVE,        // a receive failed (its errno is kept in the frame)
  IPC_ERR_HEADER,         // the header is not four lowercase hexadecimal digits
  // Taking a received body apart.
  IPC_ERR_BODY_TOO_SHORT, // a body of one byte holds no message
  IPC_ERR_NO_NAME,        // no table name begins where a message should
  IPC_ERR_ENTRY_TYPE,     // the table entry is of an unknown kind
  IPC_ERR_NO_SEPARATOR,   // the comma after the name is missing
  IPC_ERR_NO_SECOND_SEPARATOR,  // the comma after the length field is missing
  IPC_ERR_LENGTH_FIELD,   // the length field has more than four characters
  IPC_ERR_LENGTH_ZERO,    // the length field reads as 0 (or as no number)
  IPC_ERR_PAYLOAD_SHORT,  // fewer payload bytes follow than the length field announces
  IPC_ERR_NAME_EXTENDED,  // the name is the prefix of a longer word: the payload is not taken
  IPC_ERR_COUNT,
} ipc_err_t;

// The text of a result ("unknown" for a value outside the space).
const char *ipc_err_str(ipc_err_t err);
