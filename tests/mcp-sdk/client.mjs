// Drives `pelmark mcp` with the official MCP TypeScript SDK's client over
// stdio, against the test server: the handshake, the tool list, send and
// read, an input error and a protocol error; an ask answered after a wait
// longer than its request timeout, kept alive by progress, and one whose
// call the SDK cut at its timeout, taken up again through asks and
// ask_wait.
//   node client.mjs PELMARK_BINARY TESTSERVER_BINARY
// Exits 0 when every check holds, 1 when one fails, and 77 (skipped) when
// the SDK is not installed here (scripts/deps mcp-sdk installs it).
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";

const require = createRequire(import.meta.url);
try {
  require.resolve("@modelcontextprotocol/sdk/client/index.js");
} catch {
  console.log("skipped: the SDK is not installed (run scripts/deps mcp-sdk)");
  process.exit(77);
}
const { Client } = await import("@modelcontextprotocol/sdk/client/index.js");
const { StdioClientTransport } = await import(
  "@modelcontextprotocol/sdk/client/stdio.js"
);

const [pelmark, testserver] = process.argv.slice(2);
const token = "tk_sdk_never_shown_42";
const replyToken = "tk_sdk_replies_never_shown_43";
const failures = [];
function check(ok, what, seen) {
  if (!ok) failures.push(`${what}${seen === undefined ? "" : `: ${JSON.stringify(seen)}`}`);
}

// The test server, on a port the kernel picks.
const server = spawn(testserver, ["--port", "0", "--token", token,
                                  "--writer", `${replyToken}:reply-`], {
  stdio: ["ignore", "pipe", "inherit"],
});
const url = await new Promise((resolve, reject) => {
  const lines = createInterface({ input: server.stdout });
  lines.on("line", (line) => {
    const found = /^listening on (http:\/\/\S+)$/.exec(line);
    if (found) resolve(found[1]);
  });
  server.on("exit", () => reject(new Error("the test server ended")));
});

const dir = mkdtempSync(join(tmpdir(), "pelmark-sdk-"));
const config = join(dir, "config.json");
writeFileSync(
  config,
  JSON.stringify({ server: url, token, default_topic: "sdk" }),
);

const transport = new StdioClientTransport({
  command: pelmark,
  args: ["mcp", "--topics", "sdk,builds"],
  env: { HOME: dir, TZ: "UTC", PELMARK_CONFIG: config,
         PELMARK_REPLY_TOKEN: replyToken },
  stderr: "pipe",
});
let stderr = "";
transport.stderr?.on("data", (chunk) => (stderr += chunk));
const client = new Client({ name: "pelmark-sdk-test", version: "1.0.0" });

// Taps button `index` of the question whose text is `question` as a phone
// does: the button's own request, with its own headers and nothing else.
async function tap(question, index) {
  const polled = await fetch(`${url}/sdk/json?poll=1&since=all`, {
    headers: { Authorization: `Bearer ${token}` },
  });
  const message = (await polled.text()).split("\n").filter((line) => line)
    .map((line) => JSON.parse(line)).find((m) => m.message === question);
  const action = message?.actions?.[index];
  if (!action) throw new Error(`no button ${index} on ${question}`);
  const tapped = await fetch(action.url, {
    method: action.method ?? "POST",
    headers: action.headers ?? {},
    body: action.body ?? "",
  });
  if (tapped.status !== 200) throw new Error(`the tap got ${tapped.status}`);
}

try {
  await client.connect(transport);
  check(client.getServerVersion()?.name === "pelmark", "server name",
        client.getServerVersion());
  check(typeof client.getInstructions() === "string" &&
          client.getInstructions().length > 0, "instructions");
  await client.ping();

  const { tools } = await client.listTools();
  const names = tools.map((tool) => tool.name);
  check(JSON.stringify(names) ===
          JSON.stringify(["send", "read", "clear", "delete", "ask", "ask_wait",
                          "ask_withdraw", "asks"]),
        "tool names", names);
  for (const tool of tools) {
    check(tool.outputSchema?.type === "object", `${tool.name} output schema`);
    check(typeof tool.title === "string", `${tool.name} title`);
  }

  // The SDK checks structuredContent against the output schema itself.
  const sent = await client.callTool({
    name: "send",
    arguments: { message: "from the SDK", title: "SDK", tags: ["sdk"], topic: "builds" },
  });
  check(sent.isError === false, "send succeeded", sent);
  check(sent.structuredContent?.topic === "builds", "send topic", sent.structuredContent);
  check(typeof sent.structuredContent?.id === "string", "send id", sent.structuredContent);
  check(JSON.stringify(JSON.parse(sent.content[0].text)) ===
          JSON.stringify(sent.structuredContent), "send text is the same JSON", sent.content);

  const read = await client.callTool({
    name: "read",
    arguments: { topic: "builds", since: "all" },
  });
  const messages = read.structuredContent?.messages ?? [];
  check(read.isError === false, "read succeeded", read);
  check(messages.length === 1 && messages[0].message === "from the SDK" &&
          messages[0].title === "SDK" && messages[0].id === sent.structuredContent?.id,
        "read gives the message sent", messages);
  check(read.structuredContent?.next_since === sent.structuredContent?.id,
        "next_since", read.structuredContent);

  const refused = await client.callTool({ name: "send", arguments: { message: "" } });
  check(refused.isError === true, "an empty message is an error result", refused);

  let code;
  try {
    await client.callTool({ name: "call_someone", arguments: {} });
  } catch (error) {
    code = error.code;
  }
  check(code === -32602, "an unknown tool is a protocol error", code);

  // A wait longer than the request's timeout: the progress every 5 s
  // keeps the call alive until the tap at about 8 s.
  const progress = [];
  const started = Date.now();
  const asking = client.callTool(
    { name: "ask", arguments: { question: "Ship it?", choices: ["ship", "hold"],
                                wait_seconds: 20 } },
    undefined,
    { timeout: 6000, resetTimeoutOnProgress: true,
      onprogress: (p) => progress.push(p) },
  );
  setTimeout(() => tap("Ship it?", 0).catch((e) => failures.push(`tap: ${e}`)),
             8000);
  const answered = await asking;
  check(answered.structuredContent?.status === "answered" &&
          answered.structuredContent?.choice === "ship",
        "an ask answered after its request timeout", answered);
  check(Date.now() - started > 7000, "the answer came after the timeout",
        Date.now() - started);
  check(progress.length >= 1 && progress[0].progress === 5 &&
          progress[0].total === 20, "progress every 5 s of the wait", progress);

  // Without resetTimeoutOnProgress the SDK cuts the call at its timeout;
  // pelmark goes on, and the question stays open for ask_wait.
  let cut;
  try {
    await client.callTool(
      { name: "ask", arguments: { question: "Hold the release?", wait_seconds: 20 } },
      undefined,
      { timeout: 2000 },
    );
  } catch (error) {
    cut = error.code;
  }
  check(cut === -32001, "the SDK's request timeout cut the ask", cut);
  await client.ping();
  const open = await client.callTool({ name: "asks", arguments: {} });
  const questions = open.structuredContent?.questions ?? [];
  check(questions.length === 1 && questions[0].question === "Hold the release?",
        "asks lists the question whose call was cut", questions);
  await tap("Hold the release?", 1);
  const resumed = await client.callTool({
    name: "ask_wait",
    arguments: { handle: questions[0]?.handle ?? "", wait_seconds: 10 },
  });
  check(resumed.structuredContent?.status === "answered" &&
          resumed.structuredContent?.choice === "no",
        "ask_wait gets the answer by the handle asks gave", resumed);
  const none = await client.callTool({ name: "asks", arguments: {} });
  check(none.structuredContent?.questions?.length === 0,
        "no question is open once answered", none.structuredContent);
} catch (error) {
  failures.push(`the client failed: ${error?.stack ?? error}`);
} finally {
  await client.close().catch(() => {});
  server.kill("SIGTERM");
  rmSync(dir, { recursive: true, force: true });
}
check(!stderr.includes(token) && !stderr.includes(replyToken),
      "the tokens stay off stderr", stderr);

if (failures.length > 0) {
  for (const failure of failures) console.error(`FAILED: ${failure}`);
  if (stderr) console.error(`pelmark's stderr:\n${stderr}`);
  process.exit(1);
}
console.log("ok: the SDK client listed the tools, sent, read and asked");
