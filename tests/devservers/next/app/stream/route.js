// Ten lines of text, one every 100 ms, each with the time it was written:
// what an AI answer or a log tail looks like to the browser.
export const dynamic = 'force-dynamic';

export function GET() {
  const encoder = new TextEncoder();
  let sent = 0;
  let timer;
  const body = new ReadableStream({
    start(controller) {
      timer = setInterval(() => {
        controller.enqueue(encoder.encode(`chunk ${sent} ${Date.now()}\n`));
        sent += 1;
        if (sent === 10) {
          clearInterval(timer);
          controller.close();
        }
      }, 100);
    },
    cancel() {
      clearInterval(timer);
    },
  });
  return new Response(body, { headers: { 'Content-Type': 'text/plain; charset=utf-8' } });
}
