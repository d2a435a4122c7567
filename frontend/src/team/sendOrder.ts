// Sends of one conversation run one after another, in the order they were
// made: a later message whose encryption finishes first still reaches the
// outbox after the earlier one, so the outbox delivers them in order.
const tails = new Map<string, Promise<void>>();

export function inConversationOrder<T>(conversation: string, send: () => Promise<T>): Promise<T> {
  const previous = tails.get(conversation) ?? Promise.resolve();
  const result = previous.then(send);
  const tail = result.then(
    () => undefined,
    () => undefined,
  );
  tails.set(conversation, tail);
  void tail.then(() => {
    if (tails.get(conversation) === tail) tails.delete(conversation);
  });
  return result;
}
