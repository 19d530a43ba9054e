// Runs WeCom's published crypto package (@wecom/crypto) for the interop test.
// Reads one JSON object on stdin:
//   { key, token, encrypt: [{ message, id, timestamp, nonce }], decrypt: [payload] }
// and writes one JSON object on stdout:
//   { encrypted: [{ encrypt, signature }], decrypted: [{ message, id } | { error }] }
'use strict';
const path = require('path');
const wecom = require(path.join(__dirname, 'node_modules', '@wecom', 'crypto'));

let input = '';
process.stdin.setEncoding('utf8');
process.stdin.on('data', (chunk) => { input += chunk; });
process.stdin.on('end', () => {
  const job = JSON.parse(input);
  const encrypted = job.encrypt.map(({ message, id, timestamp, nonce }) => {
    const encrypt = wecom.encrypt(job.key, message, id);
    return { encrypt, signature: wecom.getSignature(job.token, timestamp, nonce, encrypt) };
  });
  const decrypted = job.decrypt.map((payload) => {
    try {
      const { message, id } = wecom.decrypt(job.key, payload);
      return { message, id };
    } catch (e) {
      return { error: String(e) };
    }
  });
  process.stdout.write(JSON.stringify({ encrypted, decrypted }));
});
