// Compiles the helper contracts with solcjs (offline, from npm).
// stdin: solc standard JSON input; stdout: solc standard JSON output.
const solc = require("solc");
let input = "";
process.stdin.setEncoding("utf8");
process.stdin.on("data", (chunk) => (input += chunk));
process.stdin.on("end", () => {
  process.stdout.write(solc.compile(input));
});
