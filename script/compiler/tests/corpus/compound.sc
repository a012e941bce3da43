/* expect
run main -> 1005 acc int 0
global arr[0] int 11
global arr[1] int 10
global arr[2] int 26
global arr[3] int 3
global bytes[0] uchar 4
global bytes[1] uchar 2
global f[1] double 7.5
global bits int 12
*/
// Compound assignment on elements and through pointers: read, compute in
// the operation's type, store back converted.
int arr[4] = {1, 2, 3, 4};
unsigned char bytes[3] = {250, 8, 0};
double f[2] = {1.0, 5.0};
int bits = 5;

int main()
{
	arr[0] += 10;
	int* p = arr;
	p[1] *= 5;
	*(p + 3) -= 1;
	p += 2;
	*p <<= 3;
	*p += 2;
	unsigned char* q = bytes;
	*q += 10;
	q[1] >>= 2;
	f[1] += 2.5;
	bits ^= 3;
	bits <<= 1;
	int k = 1;
	arr[k + 1] /= 1;
	return 0;
}
