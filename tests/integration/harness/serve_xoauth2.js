// Node's smtp-server on a loopback port taking XOAUTH2 logins only: node serve_xoauth2.js
// USER TOKEN prints {"port": N}, then a JSON line for each login ({"login": USER, "accepted":
// BOOL}) and each message ({"from": ..., "to": [...], "data": TEXT}), until killed.
"use strict";

const path = require("path");
const { SMTPServer } = require(path.join(__dirname, "..", "node", "node_modules", "smtp-server"));

const [user, token] = process.argv.slice(2);

function report(record) {
  process.stdout.write(JSON.stringify(record) + "\n");
}

const server = new SMTPServer({
  authMethods: ["XOAUTH2"],
  allowInsecureAuth: true, // the client reaches it on loopback, where it may log in without TLS
  disabledCommands: ["STARTTLS"],
  logger: false,
  onAuth(auth, session, callback) {
    const accepted = auth.method === "XOAUTH2" && auth.username === user &&
                     auth.accessToken === token;
    report({ login: auth.username, accepted });
    if (accepted) return callback(null, { user: auth.username });
    // The error challenge as Google's servers send it (RFC 7628 section 3.2.2).
    return callback(null, {
      data: { status: "401", schemes: "bearer", scope: "https://mail.example.test/" },
    });
  },
  onData(stream, session, callback) {
    const chunks = [];
    stream.on("data", (chunk) => chunks.push(chunk));
    stream.on("end", () => {
      report({
        from: session.envelope.mailFrom.address,
        to: session.envelope.rcptTo.map((r) => r.address),
        data: Buffer.concat(chunks).toString("latin1"),
      });
      callback();
    });
  },
});

server.listen(0, "127.0.0.1", () => report({ port: server.server.address().port }));
