import { Suspense } from 'react';

// A part that takes its time: the page streams its fallback first.
async function Late() {
  await new Promise((resolve) => setTimeout(resolve, 2500));
  return <p id="late">The slow part arrived</p>;
}

export const dynamic = 'force-dynamic';

export default function SuspensePage() {
  return (
    <main>
      <h1>Streamed page</h1>
      <Suspense fallback={<p id="fallback">Loading the slow part…</p>}>
        <Late />
      </Suspense>
    </main>
  );
}
