import Counter from './counter';
import { message } from './message';

export default function Page() {
  return (
    <main>
      <Counter />
      <p id="message">{message}</p>
    </main>
  );
}
