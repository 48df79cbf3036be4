// Prints what Node's mailparser reads from the message file named as the only argument, as JSON.
"use strict";
const fs = require("fs");
const { simpleParser } = require("mailparser");

function addresses(field) {
  if (!field) return null;
  return [].concat(field).flatMap((list) => list.value);
}

simpleParser(fs.readFileSync(process.argv[2]), { skipImageLinks: true, skipTextToHtml: true })
  .then((mail) => {
    const attachments = mail.attachments.map((a) => ({
      contentType: a.contentType,
      filename: a.filename || null,
      cid: a.cid || null,
      disposition: a.contentDisposition || null,
      content: a.content.toString("base64"),
    }));
    process.stdout.write(JSON.stringify({
      text: mail.text === undefined ? null : mail.text,
      html: mail.html === false ? null : mail.html,
      from: addresses(mail.from),
      to: addresses(mail.to),
      cc: addresses(mail.cc),
      attachments,
    }));
  })
  .catch((error) => {
    process.stderr.write(String(error) + "\n");
    process.exit(1);
  });
